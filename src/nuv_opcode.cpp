// nuv_opcode (being written)
