/*
 * Tells whether this CPU has SHA, SSE4.1 and SSSE3, the features the SHA-NI block functions need.
 */
#include "common/ShaFamily.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pellix::sha_family {

bool CpuHasShaExtensions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  // __get_cpuid_count fails when leaf 7 is beyond the CPU's highest leaf, and the answer is then
  // false.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

}  // namespace pellix::sha_family
