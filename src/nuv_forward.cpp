// nuv_forward
