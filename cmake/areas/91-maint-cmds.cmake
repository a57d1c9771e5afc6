# The operator's maintenance commands: stats, migrate, novelty, restore and the wiki export
# (misc), resolve-updates, polarity and judge (maintenance).

# The wiki page carries a pinned vis-network build inline; its recorded SHA-384 travels with it.
set(TW_VIS_NETWORK_JS ${PROJECT_SOURCE_DIR}/third_party/vis-network/vis-network.min.js)
file(READ ${PROJECT_SOURCE_DIR}/third_party/vis-network/SHA384 TW_VIS_NETWORK_SHA384)
string(STRIP "${TW_VIS_NETWORK_SHA384}" TW_VIS_NETWORK_SHA384)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/third_party/vis-network/SHA384)

tw_library(tw_cmd_maint_misc
  SOURCES
    cli/commands/misc/stats.cpp
    cli/commands/misc/migrate_cmd.cpp
    cli/commands/misc/restore.cpp
    cli/commands/misc/novelty.cpp
    cli/commands/misc/wiki.cpp
    cli/commands/misc/wiki_page.cpp
    cli/commands/misc/vis_network.cpp
  DEPS tw_cmd_distill tw_recall tw_graph tw_store2 tw_store tw_text tw_cli_lib tw_util fmt::fmt
    nlohmann_json::nlohmann_json)
# The embedded script is read by the assembler, so the object depends on it directly; the hash
# in the command line keeps a compiler cache from serving an object with another script.
target_compile_definitions(tw_cmd_maint_misc PRIVATE
  TW_VIS_NETWORK_JS="${TW_VIS_NETWORK_JS}"
  TW_VIS_NETWORK_SHA384="${TW_VIS_NETWORK_SHA384}")
set_source_files_properties(cli/commands/misc/vis_network.cpp PROPERTIES
  OBJECT_DEPENDS ${TW_VIS_NETWORK_JS})

tw_library(tw_cmd_maint
  SOURCES
    cli/commands/maintenance/resolve_updates.cpp
    cli/commands/maintenance/polarity.cpp
    cli/commands/maintenance/judge.cpp
  DEPS tw_cmd_session tw_extractor tw_session tw_model tw_store2 tw_store tw_cli_lib tw_util
    fmt::fmt)

target_link_libraries(tw_cli PUBLIC tw_cmd_maint_misc tw_cmd_maint)

tw_add_test(maint_cmds_test
  SOURCES
    tests/cli/commands/stats_test.cpp
    tests/cli/commands/wiki_test.cpp
    tests/cli/commands/novelty_test.cpp
  DEPS tw_cmd_maint_misc tw_cmd_maint tw_test_support OpenSSL::Crypto)
if(TARGET maint_cmds_test)
  target_compile_definitions(maint_cmds_test PRIVATE
    TW_VIS_NETWORK_DIR="${PROJECT_SOURCE_DIR}/third_party/vis-network")
endif()

tw_add_bench(maint_cmds_bench
  SOURCES bench/maint_cmds_bench.cpp
  DEPS tw_cmd_maint_misc tw_cmd_maint tw_store fmt::fmt)
