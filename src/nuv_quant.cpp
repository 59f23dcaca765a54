// nuv_quant
