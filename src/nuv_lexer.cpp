// nuv_lexer (being written)
