# Text analysis: tokenizer, entity terms, token-set similarity, SimHash sparse codes, BM25.
tw_core_library(tw_text
  SOURCES
    core/patterns/tokenizer.cpp
    core/hippocampus/sparse_code.cpp
  DEPS tw_util)

tw_add_test(text_test
  SOURCES
    tests/core/patterns/tokenizer_test.cpp
    tests/core/hippocampus/sparse_code_test.cpp
  DEPS tw_text)
