// nuv_handlers (being written)
