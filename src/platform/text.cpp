#include "platform/text.hpp"

#include <algorithm>

namespace velmora::text {

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (!st.ok) return false;
    i += st.length;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (!st.ok || !is_white_space(st.code_point)) {
      begin = std::min(begin, i);
      end = i + st.length;
    }
    i += st.length;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    i += st.length;
    if (!st.ok || !is_white_space(st.code_point)) end = i;
  }
  return s.substr(0, end);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

std::size_t white_space_run(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (!st.ok || !is_white_space(st.code_point)) break;
    i += st.length;
  }
  return i - pos;
}

}  // namespace velmora::text
