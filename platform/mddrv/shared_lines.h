// The lines of one section of a set's database, shared between copies
// until one of them changes: a request copies the sets' state to work on
// and to compare with afterwards, and most sections (every unit line of a
// set) are the same in both. A copy costs a reference instead of every
// line; the first change of a shared copy takes lines of its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mddrv::mddb {

class Lines {
 public:
  using Vec = std::vector<std::string>;
  using iterator = Vec::iterator;
  using const_iterator = Vec::const_iterator;
  using value_type = std::string;

  Lines() = default;
  Lines(Vec v) : p_(std::make_shared<Vec>(std::move(v))) {}
  Lines(std::initializer_list<std::string> l) : p_(std::make_shared<Vec>(l)) {}
  Lines& operator=(Vec v) {
    p_ = std::make_shared<Vec>(std::move(v));
    return *this;
  }
  Lines& operator=(std::initializer_list<std::string> l) { return *this = Vec(l); }

  const Vec& lines() const { return p_ ? *p_ : none(); }
  operator const Vec&() const { return lines(); }

  // Whether both are the same lines without comparing them: true means
  // equal, false says nothing.
  bool same_as(const Lines& o) const { return p_ == o.p_ || (size() == 0 && o.size() == 0); }

  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return lines().begin(); }
  const_iterator end() const { return lines().end(); }
  const std::string& operator[](size_t i) const { return lines()[i]; }
  const std::string& back() const { return lines().back(); }

  // Changes: the lines are this copy's own first.
  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  std::string& operator[](size_t i) { return own()[i]; }
  void push_back(std::string s) { own().push_back(std::move(s)); }
  void clear() { p_.reset(); }
  void reserve(size_t n) { own().reserve(n); }
  template <typename... A>
  iterator insert(const_iterator pos, A&&... a) {
    return own().insert(pos, std::forward<A>(a)...);
  }
  template <typename... A>
  iterator erase(A&&... a) {
    return own().erase(std::forward<A>(a)...);
  }

  friend bool operator==(const Lines& a, const Lines& b) { return a.same_as(b) || a.lines() == b.lines(); }
  friend bool operator==(const Lines& a, const Vec& b) { return a.lines() == b; }

 private:
  static const Vec& none() {
    static const Vec* e = new Vec;
    return *e;
  }
  Vec& own() {
    if (!p_) p_ = std::make_shared<Vec>();
    else if (p_.use_count() > 1) p_ = std::make_shared<Vec>(*p_);
    return *p_;
  }

  std::shared_ptr<Vec> p_;
};

}  // namespace mddrv::mddb
