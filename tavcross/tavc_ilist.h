#pragma once
// Intrusive circular doubly linked lists. Linking and unlinking allocate nothing.
//   element_t<N>     a link; a class derives from element_t<N> once per list it can be in
//   ilist_t<T, N>    a list of T through their element_t<N> link; its head is a link too; members
//                    move between lists, and a list sorts and merges, without allocating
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
    template <class, int> friend class ilist_t;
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

    // Moves every member of other to the end of this list, in their order.
    void splice_back(ilist_t& other) {
        if (other.empty())
            return;
        link_t* first = other.head_.next_;
        link_t* last = other.head_.prev_;
        other.head_.make_head();
        first->prev_ = head_.prev_;
        head_.prev_->next_ = first;
        last->next_ = &head_;
        head_.prev_ = last;
    }

    // Orders the members by less (a strict weak order on T*), keeping equal ones in their order:
    // a merge sort over the links, n log n steps.
    template <class Less> void sort(Less less) {
        if (empty() || head_.next_->next_ == &head_)
            return;
        head_.prev_->next_ = nullptr;
        link_t* chain = sorted(head_.next_, less);
        relink(chain);
    }

    // Merges other into this list, both ordered by less, leaving other empty; of equal members
    // this list's come first. Steps in the length of both.
    template <class Less> void merge(ilist_t& other, Less less) {
        if (other.empty())
            return;
        if (empty()) {
            splice_back(other);
            return;
        }
        head_.prev_->next_ = nullptr;
        other.head_.prev_->next_ = nullptr;
        link_t* chain = merged(head_.next_, other.head_.next_, less);
        other.head_.make_head();
        relink(chain);
    }

private:
    // Chains are linked through next_ alone and end in null; relink restores the prev_ links and
    // closes the circle through the head.
    template <class Less> static link_t* merged(link_t* a, link_t* b, Less& less) {
        link_t start;
        link_t* tail = &start;
        while (a && b) {
            if (less(item(b), item(a))) {
                tail->next_ = b;
                b = b->next_;
            } else {
                tail->next_ = a;
                a = a->next_;
            }
            tail = tail->next_;
        }
        tail->next_ = a ? a : b;
        link_t* first = start.next_;
        start.next_ = nullptr; // the local start is no member: its destructor must find it unlinked
        return first;
    }
    template <class Less> static link_t* sorted(link_t* chain, Less& less) {
        if (!chain || !chain->next_)
            return chain;
        link_t* slow = chain;
        for (link_t* fast = chain->next_; fast && fast->next_; fast = fast->next_->next_)
            slow = slow->next_;
        link_t* second = slow->next_;
        slow->next_ = nullptr;
        return merged(sorted(chain, less), sorted(second, less), less);
    }
    void relink(link_t* chain) {
        link_t* prev = &head_;
        for (link_t* l = chain; l; l = l->next_) {
            prev->next_ = l;
            l->prev_ = prev;
            prev = l;
        }
        prev->next_ = &head_;
        head_.prev_ = prev;
    }

    link_t head_;
};

} // namespace tavc
