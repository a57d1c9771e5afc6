#include "core/store/page_cache.hpp"

#include <sqlite3.h>

#include <climits>
#include <new>
#include <unordered_map>

namespace tarnwick::store {

namespace {

sqlite3_pcache_methods2 g_inner{};

// One connection's cache. Used by one connection at a time, like the cache it wraps.
//
// What it knows: every page present with a key below `floor` was there at the last truncation
// (whose limit was `floor`), and `high` lists every page fetched or renamed since with a key at or
// above `floor`. So a truncation to a limit at or above `floor` can remove something only when
// one of the listed keys reaches the limit. A list entry may be stale (the page was recycled
// meanwhile); that only makes a truncation pass through when it need not.
struct Cache {
  sqlite3_pcache* inner = nullptr;
  unsigned floor = UINT_MAX;  // nothing known yet: the first truncation passes through
  std::unordered_map<sqlite3_pcache_page*, unsigned> high;
};

Cache* cache(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

void track(Cache* c, sqlite3_pcache_page* page, unsigned key) {
  try {
    c->high[page] = key;
  } catch (const std::bad_alloc&) {
    c->floor = UINT_MAX;  // lost track: the next truncation passes through
  }
}

int x_init(void*) { return g_inner.xInit(g_inner.pArg); }

void x_shutdown(void*) {
  if (g_inner.xShutdown) g_inner.xShutdown(g_inner.pArg);
}

sqlite3_pcache* x_create(int page_size, int extra_size, int purgeable) {
  auto* c = new (std::nothrow) Cache();
  if (!c) return nullptr;
  c->inner = g_inner.xCreate(page_size, extra_size, purgeable);
  if (!c->inner) {
    delete c;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void x_cachesize(sqlite3_pcache* p, int pages) { g_inner.xCachesize(cache(p)->inner, pages); }

int x_pagecount(sqlite3_pcache* p) { return g_inner.xPagecount(cache(p)->inner); }

sqlite3_pcache_page* x_fetch(sqlite3_pcache* p, unsigned key, int create) {
  Cache* c = cache(p);
  sqlite3_pcache_page* page = g_inner.xFetch(c->inner, key, create);
  if (page && key >= c->floor) track(c, page, key);
  return page;
}

void x_unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  Cache* c = cache(p);
  if (discard && !c->high.empty()) c->high.erase(page);
  g_inner.xUnpin(c->inner, page, discard);
}

void x_rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  Cache* c = cache(p);
  g_inner.xRekey(c->inner, page, old_key, new_key);
  if (new_key >= c->floor) {
    track(c, page, new_key);
  } else if (!c->high.empty()) {
    c->high.erase(page);
  }
}

void x_truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* c = cache(p);
  bool needed = limit < c->floor;
  for (auto it = c->high.begin(); !needed && it != c->high.end(); ++it)
    needed = it->second >= limit;
  if (needed) g_inner.xTruncate(c->inner, limit);
  // Either way every page left has a key below the limit now. After a cache reset (SQLite asks
  // for it as a limit of 1, or 2 when it keeps page 1) every page fetched would count as past the
  // limit, and a write transaction would track each page it touches; tracking starts again at
  // the next real limit instead, and that one truncation passes through.
  c->floor = limit <= 2 ? UINT_MAX : limit;
  c->high.clear();
}

void x_destroy(sqlite3_pcache* p) {
  Cache* c = cache(p);
  g_inner.xDestroy(c->inner);
  delete c;
}

void x_shrink(sqlite3_pcache* p) {
  if (g_inner.xShrink) g_inner.xShrink(cache(p)->inner);
}

const sqlite3_pcache_methods2 kWrapper = {1,           nullptr,     x_init,  x_shutdown, x_create,
                                          x_cachesize, x_pagecount, x_fetch, x_unpin,    x_rekey,
                                          x_truncate,  x_destroy,   x_shrink};

bool install() {
  sqlite3_pcache_methods2 inner{};
  // Both calls are refused once SQLite has been initialized in this process.
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &inner) != SQLITE_OK) return false;
  if (!inner.xCreate || !inner.xFetch || !inner.xTruncate || !inner.xInit) return false;
  g_inner = inner;
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &kWrapper) == SQLITE_OK;
}

}  // namespace

bool install_page_cache_wrapper() {
  static const bool installed = install();
  return installed;
}

const sqlite3_pcache_methods2& page_cache_wrapper_methods() { return kWrapper; }

}  // namespace tarnwick::store
