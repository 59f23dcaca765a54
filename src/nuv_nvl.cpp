// nuv_nvl
