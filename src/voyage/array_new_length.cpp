// libstdc++'s std::allocator (GCC 11 and later) reports a request for more
// elements than memory can hold through this function, which its shared
// library has had only since GLIBCXX_3.4.29 (GCC 11): above what the
// manylinux policy of the wheels' glibc floor allows (GCC 10's 3.4.28). The
// module's own copy, hidden like every symbol but the init function, keeps
// the module off that version; it throws what libstdc++'s does.
#include <new>

namespace std {

[[noreturn]] void __throw_bad_array_new_length() { throw bad_array_new_length(); }

}  // namespace std
