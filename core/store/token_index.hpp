// The persistent token index: postings of a chunk's or fact's tokens. Runs on the caller's
// connection and thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Posts every token of `text` (camelCase parts included) under `key`, in the order of first use;
// pairs already present are kept. A database error ends the call, and may leave some of the
// postings written: callers run it inside their own transaction.
[[nodiscard]] Status index_chunk(Connection& conn, std::string_view key, std::string_view text);

// As index_chunk for many (key, text) pairs, the postings written in (token, key) order: a bulk
// load then appends to the index's pages instead of scattering over them.
[[nodiscard]] Status index_chunks(Connection& conn,
                                  const std::vector<std::pair<std::string, std::string>>& chunks);

// index_chunks for chunks that arrive one by one while the caller writes other rows: texts are
// tokenized on a thread of its own as they come (or in add() when no thread can be had), and
// write() posts them all as index_chunks would. Used from one thread; the worker only ever
// touches what add() handed over.
class BulkPostings {
 public:
  BulkPostings();
  ~BulkPostings();
  BulkPostings(const BulkPostings&) = delete;
  BulkPostings& operator=(const BulkPostings&) = delete;

  void add(std::string key, std::string text);
  bool empty() const { return added_ == 0; }
  // Waits for the tokenizing and writes the postings in (token, key) order, as index_chunks.
  // Rethrows what the worker threw (out of memory).
  [[nodiscard]] Status write(Connection& conn);

 private:
  using Batch = std::vector<std::pair<std::string, std::string>>;
  struct Shared;
  void take(Batch& batch);  // on the worker: tokenizes and drops the texts
  void start();
  void hand_over();
  void stop();

  // The worker's (read by write() once it has stopped).
  struct Span {
    size_t at;
    size_t size;
  };
  std::string key_bytes_;         // the keys one after another
  std::vector<Span> key_spans_;   // by key index
  std::unordered_map<std::string, uint32_t> token_ids_;
  std::vector<const std::string*> tokens_;  // by id
  std::vector<uint64_t> postings_;          // token id << 32 | key index

  Batch pending_;  // the caller's next batch
  size_t added_ = 0;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tarnwick::store
