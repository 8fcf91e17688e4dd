// A known load for checking the allocation counter: it says "ready"; after a character on
// stdin two threads each make ITERATIONS rounds of one malloc, one aligned_alloc, one new, one
// new[] and one aligned new (each freed again); it says "done" and exits after one more
// character. bench/allocs.py reads the counter in between and expects ten allocations a round.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 1000;
  std::puts("ready");
  std::fflush(stdout);
  std::getchar();
  auto work = [iterations] {
    for (long i = 0; i < iterations; ++i) {
      void* volatile a = std::malloc(100);
      std::free(a);
      void* volatile b = std::aligned_alloc(64, 128);
      std::free(b);
      int* volatile c = new int(1);
      delete c;
      char* volatile d = new char[50];
      delete[] d;
      void* volatile e = ::operator new(64, std::align_val_t(64));
      ::operator delete(e, std::align_val_t(64));
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  std::puts("done");
  std::fflush(stdout);
  std::getchar();
}
