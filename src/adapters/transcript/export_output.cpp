/*
 * Streams an export command's JSON through a SAX handler, so that each element of the top-level
 * object's "messages" array reaches a callback as soon as it closes, and the whole document is
 * never built. MessagesSax tracks nesting depth. Depth 1 holds the top object's members and depth
 * 2 the array's elements. Anything deeper is built into element_ through a stack of pointers to
 * the containers still open. for_each_export_message first tries the whole output, and only when
 * that is not valid JSON does it parse again from the first line starting with "[" or "{".
 */
#include "adapters/transcript/export_output.h"

#include <vector>

#include "core/text.h"

namespace qh {

namespace {

using nlohmann::json;

// Follows the parse event by event: outside the "messages" array nothing
// is kept; inside it, one element is built at a time and handed over.
class MessagesSax {
 public:
  MessagesSax(const std::function<void()>& reset, const std::function<void(const AgentJson&)>& each)
      : reset_(reset), each_(each) {}

  // True only when the top-level value was an object and the last "messages" member seen opened an
  // array; a "messages" member holding a scalar or an object leaves this false.
  bool messages_array() const { return top_is_object_ && messages_is_array_; }

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  bool number_integer(json::number_integer_t n) { return scalar(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(json(n)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return scalar(json(d)); }
  bool string(json::string_t& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t& b) { return scalar(json(std::move(b))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    // Depth 1 means the key belongs to the top-level object; a key deeper inside a message element
    // names the slot that the next value fills.
    if (depth_ == 1) {
      top_key_ = k;
      if (k == "messages") {
        // A later member of the same name replaces the earlier one.
        reset_();
        messages_is_array_ = false;
      }
    } else if (in_messages_ && depth_ > 2) {
      pending_key_ = std::move(k);
    }
    return true;
  }

  // Returning false stops sax_parse, which then reports failure to its caller.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Places a value inside the element being built; returns it.
  json* place(json&& v) {
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // For an object parent, key() set pending_key_ just before this value; operator[] creates the
    // slot, or overwrites it when the key repeats.
    json& slot = (*parent)[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(json&& v) {
    if (in_messages_) {
      // Depth 2 is directly inside the messages array, so a scalar element is already complete and
      // goes straight to each_.
      if (depth_ == 2) {
        each_(v);
      } else {
        place(std::move(v));
      }
    }
    return true;
  }

  bool open(json&& container) {
    if (depth_ == 0) {
      top_is_object_ = container.is_object();
    } else if (in_messages_) {
      if (depth_ == 2) {
        element_ = std::move(container);
        // A new element starts: element_ becomes the only entry on the stack, as the root that
        // deeper values are placed into.
        stack_.assign(1, &element_);
      } else {
        // A nested container is placed in its parent first, then becomes the innermost open
        // container.
        stack_.push_back(place(std::move(container)));
      }
    } else if (depth_ == 1 && top_is_object_ && top_key_ == "messages" && container.is_array()) {
      in_messages_ = true;
      messages_is_array_ = true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (!in_messages_) return true;
    // Closing back to depth 1 ends the messages array itself; closing back to depth 2 finishes one
    // element, which is handed over and then cleared.
    if (depth_ == 1) {
      in_messages_ = false;
    } else {
      stack_.pop_back();
      if (depth_ == 2) {
        each_(element_);
        element_ = json();
      }
    }
    return true;
  }

  // These hold references to the caller's functions, so the handler must not outlive them; each
  // handler here lives only within one parse.
  const std::function<void()>& reset_;
  const std::function<void(const AgentJson&)>& each_;
  size_t depth_ = 0;
  bool top_is_object_ = false;
  bool messages_is_array_ = false;
  bool in_messages_ = false;
  std::string top_key_;
  std::string pending_key_;
  json element_;
  std::vector<json*> stack_;
};

bool parse_messages(std::string_view text, const std::function<void()>& reset,
                    const std::function<void(const AgentJson&)>& each) {
  reset();
  MessagesSax sax(reset, each);
  // Success needs both well-formed JSON and a top-level messages array; anything less resets, so
  // the caller keeps nothing.
  if (json::sax_parse(text.begin(), text.end(), &sax) && sax.messages_array()) return true;
  reset();
  return false;
}

}  // namespace

bool for_each_export_message(std::string_view output, const std::function<void()>& reset,
                             const std::function<void(const AgentJson&)>& each) {
  // The caller discards what an attempt gave when it fails (reset at the
  // start of the next attempt, or the false answer).
  bool valid_json = false;
  {
    reset();
    MessagesSax sax(reset, each);
    valid_json = json::sax_parse(output.begin(), output.end(), &sax);
    // Only output that fails to parse gets the line-by-line retry; valid JSON without a messages
    // array is a final false.
    if (valid_json) {
      if (sax.messages_array()) return true;
      reset();
      return false;
    }
  }
  for (std::string_view line : text_lines(output)) {
    if (line.starts_with('[') || line.starts_with('{')) {
      // The line's offset within output turns it back into a suffix of output, so everything from
      // the first JSON-looking line onward is parsed together; a line starting at byte 40 gives
      // output.substr(40). Only that first such line is tried.
      return parse_messages(output.substr(static_cast<size_t>(line.data() - output.data())), reset, each);
    }
  }
  reset();
  return false;
}

}  // namespace qh
