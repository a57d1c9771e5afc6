// The body of a request as the listener reads it: a string, as Beast's string_body, whose reader
// reports a failed allocation as the error `no_memory` instead of throwing it through Beast's
// read, where nothing of ours could catch it. Used by one connection's parser at a time.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <new>
#include <string>

namespace tarnwick::cli::http {

struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // An announced length is taken in one allocation, so a body that cannot be held is refused
    // before any of it is read.
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      try {
        body_.reserve(static_cast<size_t>(*length));
      } catch (const std::bad_alloc&) {
        ec = boost::asio::error::no_memory;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t extra = boost::asio::buffer_size(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      try {
        body_.resize(size + extra);
      } catch (const std::bad_alloc&) {
        ec = boost::asio::error::no_memory;
        return 0;
      }
      ec = {};
      char* dest = body_.data() + size;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        std::char_traits<char>::copy(dest, static_cast<const char*>(b.data()), b.size());
        dest += b.size();
      }
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace tarnwick::cli::http
