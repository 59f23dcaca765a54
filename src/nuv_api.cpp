// nuv_api (being written)
