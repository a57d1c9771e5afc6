# Benches that play an agent's life in one process: recall while writing, and every read tool on
# large stores, in the writing process and in a freshly opened one.
tw_add_bench(live_recall_bench SOURCES bench/live_recall_bench.cpp DEPS tw_ops fmt::fmt)
tw_add_bench(tools_bench SOURCES bench/tools_bench.cpp DEPS tw_ops tw_causal fmt::fmt)
