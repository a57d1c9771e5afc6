# Text analysis: tokenizer, entity terms, token-set similarity, SimHash sparse codes, BM25.
tw_core_library(tw_text
  SOURCES
    core/patterns/tokenizer.cpp
    core/patterns/entity_terms.cpp
    core/patterns/similarity.cpp
    core/hippocampus/sparse_code.cpp
    core/bm25/bm25.cpp
  DEPS tw_util)

tw_add_test(text_test
  SOURCES
    tests/core/patterns/tokenizer_test.cpp
    tests/core/patterns/entity_terms_test.cpp
    tests/core/hippocampus/sparse_code_test.cpp
    tests/core/bm25/bm25_test.cpp
  DEPS tw_text)

tw_add_bench(text_bench SOURCES bench/text_bench.cpp DEPS tw_text fmt::fmt)
