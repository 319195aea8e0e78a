#pragma once
// Intrusive circular doubly linked lists. Linking and unlinking allocate nothing.
//   element_t<N>     a link; a class derives from element_t<N> once per list it can be in
//   ilist_t<T, N>    a list of T through their element_t<N> link; its head is a link too
// Not thread-safe: a list and its members' links belong to one thread.

namespace tavc {

template <int N> class element_t {
public:
    element_t() = default;
    element_t(const element_t&) = delete;
    element_t& operator=(const element_t&) = delete;
    ~element_t() { remove(); }

    // A member link is linked while in a list; a head is always linked (to itself when empty).
    bool islinked() const { return next_ != nullptr; }
    element_t* next() const { return next_; }
    element_t* prev() const { return prev_; }

    void remove() {
        if (!next_)
            return;
        next_->prev_ = prev_;
        prev_->next_ = next_;
        next_ = prev_ = nullptr;
    }

    // Links this before pos (at the end, when pos is a list head).
    void insert_before(element_t* pos) {
        remove();
        next_ = pos;
        prev_ = pos->prev_;
        prev_->next_ = this;
        pos->prev_ = this;
    }

    // Turns an unlinked link into the head of an empty list.
    void make_head() { next_ = prev_ = this; }

private:
    element_t* next_ = nullptr;
    element_t* prev_ = nullptr;
};

template <class T, int N> class ilist_t {
public:
    using link_t = element_t<N>;

    ilist_t() { head_.make_head(); }
    ilist_t(const ilist_t&) = delete;
    ilist_t& operator=(const ilist_t&) = delete;
    // Members are unlinked, never destroyed: the list owns nothing.
    ~ilist_t() { clear(); }

    bool empty() const { return head_.next() == &head_; }
    link_t* head() { return &head_; }
    T* front() { return empty() ? nullptr : static_cast<T*>(head_.next()); }
    void push_back(T* item) { static_cast<link_t*>(item)->insert_before(&head_); }
    bool is_head(const link_t* l) const { return l == &head_; }
    static T* item(link_t* l) { return static_cast<T*>(l); }

    void clear() {
        while (!empty())
            head_.next()->remove();
    }

private:
    link_t head_;
};

} // namespace tavc
