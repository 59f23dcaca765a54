// nuv_context (being written)
