// nuv_state
