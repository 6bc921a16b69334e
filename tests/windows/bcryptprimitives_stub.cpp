// Wine 8 has no bcryptprimitives.dll, which the npm build of libvips imports for ProcessPrng.
// This stand-in lets that DLL load under Wine in tests; it is never shipped.
#include <windows.h>
#include <bcrypt.h>

extern "C" BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : (ULONG)size;
        if (BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return FALSE;
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
