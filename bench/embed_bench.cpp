// The embedding path at scale: record_decision, search_memory and search_causal with an
// embeddings endpoint configured (the scripted server of tests/support, answering each text with
// a vector drawn from a hash of it), over stores of causal edges and facts that already carry
// vectors. The mean time of one embeddings request is measured apart and subtracted, so the
// figures show our own time next to the wall time. record_decision sends its request before the
// edge write and waits for the reply after it, so for writes the wall time less one request is
// a lower bound of our own time; their CPU time per write (every thread of the process, the log
// checkpoints included) is printed beside it. Also prints the first load of the vector
// copies and of their scan layout, their memory per vector, and the two scans alone (every
// cosine; the cosines at or above 0.85) with their CPU time over all threads. Stores are
// generated once under build/embed-bench/ (below the working folder).
//
//   embed_bench [dims] [sizes...]      defaults: 256 10000 100000
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vector_cache.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

using namespace tarnwick;

namespace {

const std::vector<std::string> kWords = {
    "cache",  "deploy", "retry",   "index",  "queue",  "shard",  "replica", "config", "timeout",
    "worker", "broker", "latency", "schema", "backup", "canary", "rollout", "lock",   "pool",
    "batch",  "stream", "ingest",  "token",  "limit",  "proxy",  "gateway", "vacuum", "compact"};

std::string phrase(std::mt19937_64& rng, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % kWords.size()];
    s += std::to_string(rng() % 2000);
  }
  return s;
}

std::vector<float> random_vector(std::mt19937_64& rng, size_t dims) {
  std::vector<float> v(dims);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (auto& x : v) x = d(rng);
  return v;
}

bool generate(const std::string& path, size_t edges, size_t dims) {
  auto opened = store::open_file(path);
  if (!opened.ok()) return false;
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  std::mt19937_64 rng(17);
  auto chunk = (*conn)->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
      "discovered_at, task_tag, outcome_polarity) VALUES (?1, ?2, 'caused', ?3, 'bench', ?4, ?4, "
      "?5, ?6)");
  auto vec = (*conn)->prepare_uncached(
      "INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (?1, 'shared', ?2, "
      "1700000000)");
  auto fact = (*conn)->prepare_uncached(
      "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) "
      "VALUES (?1, ?2, 'agent', 'bench', 0.8, 1, 1)");
  auto fact_vec = (*conn)->prepare_uncached(
      "INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at) VALUES (?1, "
      "'shared', ?2, 1)");
  if (!chunk.ok() || !edge.ok() || !vec.ok() || !fact.ok() || !fact_vec.ok()) return false;
  const char* polarities[] = {"positive", "negative", "neutral", "mixed"};
  for (size_t i = 0; i < edges; ++i) {
    const std::string d = fmt::format("bd{}", i);
    const std::string o = fmt::format("bo{}", i);
    for (const auto& [id, t] : {std::pair{d, phrase(rng, 5)}, std::pair{o, phrase(rng, 6)}}) {
      chunk->reset();
      chunk->bind(1, id).bind(2, t);
      if (!chunk->run().ok() || !store::index_chunk(**conn, id, t).ok()) return false;
    }
    edge->reset();
    edge->bind(1, d).bind(2, o).bind(3, static_cast<double>(rng() % 100) / 100.0);
    edge->bind(4, static_cast<int64_t>(1700000000 + i)).bind(5, fmt::format("tag{}", i % 20));
    edge->bind(6, polarities[i % 4]);
    if (!edge->run().ok()) return false;
    const auto blob = store::encode_vector(random_vector(rng, dims));
    vec->reset();
    vec->bind(1, (*conn)->last_insert_rowid()).bind_blob(2, blob.data(), blob.size());
    if (!vec->run().ok()) return false;
    if (i % 10 == 0) {
      fact->reset();
      fact->bind(1, fmt::format("key{}", i)).bind(2, phrase(rng, 4));
      if (!fact->run().ok()) return false;
      const auto fblob = store::encode_vector(random_vector(rng, dims));
      fact_vec->reset();
      fact_vec->bind(1, (*conn)->last_insert_rowid()).bind_blob(2, fblob.data(), fblob.size());
      if (!fact_vec->run().ok()) return false;
    }
  }
  return tx->commit().ok();
}

// CPU time of the whole process (every thread), in milliseconds.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
}

// Bytes the copies hold per edge: the floats, the entry with its control block and its slot in
// a block of the snapshot, and what its tag and terms keep on the heap.
double bytes_per_vector(const store::EdgeVectorSet& set) {
  size_t total = 0;
  for (const auto& e : set) {
    total += e->dim * sizeof(float) + sizeof(store::CachedEdge) + 16 + sizeof(e);
    if (e->task_tag && e->task_tag->size() > 15) total += e->task_tag->capacity() + 1;
    total += e->terms.capacity() * sizeof(std::string);
    for (const auto& t : e->terms) total += t.size() > 15 ? t.capacity() + 1 : 0;
  }
  // The scan layout of every block (built by the first scan).
  set.for_each_pack([&](size_t, const auto&, const store::VectorPack& pack) {
    total += pack.bytes();
  });
  return set.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(set.size());
}

// Bytes the snapshot of the negative edges adds: its block slots and scan layout (its entries
// are those of the full snapshot).
size_t subset_bytes(const store::EdgeVectorSet& set) {
  size_t total = set.size() * sizeof(store::EdgeVectorSet::Ptr);
  set.for_each_pack([&](size_t, const auto&, const store::VectorPack& pack) {
    total += pack.bytes();
  });
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t dims = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};

  testing_support::clear_model_env();
  testing_support::FakeOpenAi server;
  server.set_default("/embeddings", {{"embedding_dim", dims}});
  ::setenv("TARNWICK_EMBED_API", server.url().c_str(), 1);
  ::setenv("TARNWICK_EMBED_KEY", "bench-key", 1);

  const std::filesystem::path dir = "build/embed-bench";
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(23);
  for (size_t n : sizes) {
    const std::string base = (dir / fmt::format("base-{}-{}.db", n, dims)).string();
    if (!std::filesystem::exists(base)) {
      const clock::Timer t;
      const std::string partial = base + ".partial";
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(partial + suffix);
      if (!generate(partial, n, dims)) {
        fmt::print(stderr, "could not generate {}\n", base);
        return 1;
      }
      std::filesystem::rename(partial, base);
      fmt::print("generated {} edges with {}-dimension vectors in {:.1f} s\n", n, dims,
                 t.elapsed_ms() / 1000);
    }
    const std::string work = (dir / "work.db").string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
    std::filesystem::copy_file(base, work);
    auto opened = store::open_file(work);
    if (!opened.ok()) return 1;
    auto memory = std::make_shared<memory::Memory>(*opened, "core");
    memory::ensure_graph_built(*memory);

    // One embeddings request, measured on texts the client has not seen.
    std::vector<double> request_ms;
    for (int i = 0; i < 200; ++i) {
      const clock::Timer t;
      auto v = memory::embed_text_blocking(fmt::format("probe {} {}", n, phrase(rng, 4)));
      request_ms.push_back(t.elapsed_ms());
      if (!v.ok() || !*v) {
        fmt::print(stderr, "embedding request failed\n");
        return 1;
      }
    }
    const double request = percentile(request_ms, 0.5);

    const clock::Timer load;
    auto edges = store::VectorCache::of(memory->store)->live_edges();
    const double load_ms = load.elapsed_ms();
    if (!edges.ok()) return 1;
    const size_t count = (*edges)->size();
    const clock::Timer first_scan;
    (void)(*edges)->score_all(std::vector<float>(dims, 0.5f));
    const double scan_ms = first_scan.elapsed_ms();
    fmt::print(
        "{:>7} edges  {} dims  one embeddings request p50 {:.2f} ms  first load of {} edge "
        "vectors {:.0f} ms, first scan {:.0f} ms, {:.0f} bytes per vector ({} of them floats, "
        "twice: entries and scan layout)\n",
        n, dims, request, count, load_ms, scan_ms, bytes_per_vector(**edges), dims * 4);
    {
      // The scans alone, on warm copies: wall time and the CPU time of every thread.
      std::vector<double> full_ms, full_cpu, threshold_ms, threshold_cpu;
      for (int i = 0; i < 50; ++i) {
        const auto query = random_vector(rng, dims);
        double cpu = cpu_ms();
        const clock::Timer t;
        (void)(*edges)->score_all(query);
        full_ms.push_back(t.elapsed_ms());
        full_cpu.push_back(cpu_ms() - cpu);
        cpu = cpu_ms();
        const clock::Timer u;
        (void)(*edges)->at_least(query, 0.85);
        threshold_ms.push_back(u.elapsed_ms());
        threshold_cpu.push_back(cpu_ms() - cpu);
      }
      fmt::print("{:>7} edges  scan of every vector p50 {:.2f} ms (CPU {:.2f} ms); scan for "
                 "cosine >= 0.85 p50 {:.2f} ms (CPU {:.2f} ms)\n",
                 n, percentile(full_ms, 0.5), percentile(full_cpu, 0.5),
                 percentile(threshold_ms, 0.5), percentile(threshold_cpu, 0.5));
    }
    edges = Result<std::shared_ptr<const store::EdgeVectorSet>>(nullptr);
    (void)memory::search_memory(*memory, "warm up the caches");

    const size_t writes = 2000;
    for (const bool positive : {false, true}) {
      std::vector<double> ms;
      const double cpu_before = cpu_ms();
      const clock::Timer all;
      for (size_t i = 0; i < writes; ++i) {
        const std::string d = fmt::format("{} {}", phrase(rng, 4), i);
        const std::string o = phrase(rng, 4) + (positive ? " passed, success" : " failed");
        const clock::Timer t;
        const std::string answer = memory::record_decision(*memory, d, o, "caused", "bench");
        ms.push_back(t.elapsed_ms());
        if (answer.rfind("✅", 0) != 0) fmt::print(stderr, "{}\n", answer);
      }
      const double per_op = all.elapsed_ms() / static_cast<double>(writes);
      const double cpu_per_op = (cpu_ms() - cpu_before) / static_cast<double>(writes);
      fmt::print(
          "{:>7} edges  record_decision ({} outcomes): {:.0f}/s, wall less one request {:.0f}/s "
          "(mean {:.2f} ms, request {:.2f}, wall less request {:.2f}; CPU {:.2f} ms; p50 {:.2f}, "
          "p99 {:.2f})\n",
          n, positive ? "positive" : "negative", 1000.0 / per_op,
          1000.0 / std::max(per_op - request, 1e-3), per_op, request, per_op - request,
          cpu_per_op, percentile(ms, 0.5), percentile(ms, 0.99));
      std::fflush(stdout);  // a profiler attached from outside waits for this line
    }
    {
      auto cache = store::VectorCache::of(memory->store);
      auto all = cache->live_edges();
      auto negative = cache->live_negative_edges();
      if (all.ok() && negative.ok() && !(*all)->empty()) {
        const size_t extra = subset_bytes(**negative);
        fmt::print("{:>7} edges  negative edges' scan layout: {} of {} edges, {:.0f} bytes per "
                   "vector of the store on top of the full copies\n",
                   n, (*negative)->size(), (*all)->size(),
                   static_cast<double>(extra) / static_cast<double>((*all)->size()));
      }
    }

    for (const char* tool : {"search_memory", "search_causal"}) {
      std::vector<double> ms;
      for (int i = 0; i < 200; ++i) {
        const std::string q = fmt::format("{} {}", phrase(rng, 3), i);
        const clock::Timer t;
        const std::string answer =
            std::string(tool) == "search_memory"
                ? memory::search_memory(*memory, q)
                : memory::search_causal(*memory, std::nullopt, q);
        ms.push_back(t.elapsed_ms());
      }
      const double p50 = percentile(ms, 0.5);
      fmt::print("{:>7} edges  {}: p50 {:.2f} ms (ours {:.2f}), p99 {:.2f} ms (ours {:.2f})\n",
                 n, tool, p50, p50 - request, percentile(ms, 0.99),
                 percentile(ms, 0.99) - request);
    }
  }
  return 0;
}
