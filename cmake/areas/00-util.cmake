# Shared utilities: errors, clock, logging, Unicode, number formatting, hashing.
tw_core_library(tw_util
  SOURCES
    core/util/clock.cpp
    core/util/distinct.cpp
    core/util/log.cpp
    core/util/numfmt.cpp
    core/util/phase_trace.cpp
    core/util/atomic_file.cpp
    core/util/temp_file.cpp
    core/util/interrupt_cleanup.cpp
    core/util/test_point.cpp
    core/util/terminal_text.cpp
    core/util/unicode.cpp
  DEPS
    spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json ICU::uc ICU::i18n ICU::data
    Threads::Threads)

tw_add_test(util_test
  SOURCES
    tests/core/util/result_test.cpp
    tests/core/util/log_test.cpp
    tests/core/util/numfmt_test.cpp
    tests/core/util/atomic_file_test.cpp
    tests/core/util/temp_file_test.cpp
    tests/core/util/interrupt_cleanup_test.cpp
    tests/core/util/terminal_text_test.cpp
    tests/core/util/unicode_test.cpp
  DEPS tw_util)
