// nuv_sparse
