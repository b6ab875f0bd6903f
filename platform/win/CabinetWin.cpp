// Windows: FDIIsCabinet over a TStream. The stream object itself is the FDI file handle; a file
// that FDI opens by name (it does not for this question) is a read-only file stream.
#include "Cabinet.h"

#include <windows.h>
#include <fdi.h>

#include <memory>

namespace {

using TFDICreate = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE, PFNSEEK, int, PERF);
using TFDIIsCabinet = BOOL(DIAMONDAPI*)(HFDI, INT_PTR, PFDICABINETINFO);
using TFDIDestroy = BOOL(DIAMONDAPI*)(HFDI);

// Holds the entry points looked up at run time. Loaded keeps two failures apart: with it false
// AskCabinetLibrary answers NoLibrary, while a loaded library that lacks FDICreate or FDIIsCabinet
// leaves a null pointer and leads to NotCabinet.
struct TCabinetLibrary {
  bool Loaded = false;
  TFDICreate Create = nullptr;
  TFDIIsCabinet IsCabinet = nullptr;
  TFDIDestroy Destroy = nullptr;
};

// The static's initialiser runs once, even when threads race to the first call, so a failed load
// is remembered and not retried. The module is never released, which keeps the stored pointers
// valid.
const TCabinetLibrary& Library() {
  static const TCabinetLibrary lib = [] {
    TCabinetLibrary l;
    HMODULE m = LoadLibraryW(L"cabinet.dll");
    if (!m) return l;
    l.Loaded = true;
    l.Create = reinterpret_cast<TFDICreate>(reinterpret_cast<void*>(GetProcAddress(m, "FDICreate")));
    l.IsCabinet = reinterpret_cast<TFDIIsCabinet>(reinterpret_cast<void*>(GetProcAddress(m, "FDIIsCabinet")));
    l.Destroy = reinterpret_cast<TFDIDestroy>(reinterpret_cast<void*>(GetProcAddress(m, "FDIDestroy")));
    return l;
  }();
  return lib;
}

TStream* StreamOf(INT_PTR H) { return reinterpret_cast<TStream*>(H); }

// FDI's callbacks must not throw through the library: a failure is its error value.
void* DIAMONDAPI Alloc(ULONG Size) { return Size > 0 ? ::operator new(Size, std::nothrow) : nullptr; }
void DIAMONDAPI Free(void* P) { ::operator delete(P); }
INT_PTR DIAMONDAPI Open(char* Name, int, int) {
  try {
    return reinterpret_cast<INT_PTR>(new TFileStream(UTF8ToUnicode(Name), fmOpenRead | fmShareDenyWrite));
  } catch (...) {
    return -1;
  }
}
// The cast of -1 gives 0xFFFFFFFF, the error value FDI expects from a read, whereas 0 means end of
// data.
UINT DIAMONDAPI Read(INT_PTR H, void* Buffer, UINT Count) {
  try {
    return static_cast<UINT>(StreamOf(H)->Read(Buffer, static_cast<int32_t>(Count)));
  } catch (...) {
    return static_cast<UINT>(-1);
  }
}
UINT DIAMONDAPI Write(INT_PTR H, void* Buffer, UINT Count) {
  try {
    return static_cast<UINT>(StreamOf(H)->Write(Buffer, static_cast<int32_t>(Count)));
  } catch (...) {
    return static_cast<UINT>(-1);
  }
}
int DIAMONDAPI Close(INT_PTR H) {
  delete StreamOf(H);  // only streams FDI opened itself reach here
  return 0;
}
// Origin passes through by number, so TSeekOrigin has to count start, current and end as 0, 1 and
// 2, like the C constants.
__LONG32 DIAMONDAPI Seek(INT_PTR H, __LONG32 Distance, int Origin) {
  try {
    return static_cast<__LONG32>(StreamOf(H)->Seek(Distance, static_cast<TSeekOrigin>(Origin)));
  } catch (...) {
    return -1;
  }
}

}  // namespace

TCabinetAnswer AskCabinetLibrary(TStream* Stream) {
  const TCabinetLibrary& lib = Library();
  if (!lib.Loaded) return TCabinetAnswer::NoLibrary;
  if (!lib.Create) return TCabinetAnswer::NotCabinet;
  ERF erf{};
  HFDI ctx = lib.Create(Alloc, Free, Open, Read, Write, Close, Seek, cpuUNKNOWN, &erf);
  if (!ctx) return TCabinetAnswer::NotCabinet;
  // Ties the FDI context to this scope, so it is destroyed even if a stream call below throws.
  struct TContext {
    const TCabinetLibrary& Lib;
    HFDI Ctx;
    ~TContext() {
      if (Lib.Destroy) Lib.Destroy(Ctx);
    }
  } context{lib, ctx};
  // FDI reads and seeks on the caller's own stream through the callbacks, so its position is saved
  // here and put back before answering.
  const int64_t at = Stream->GetPosition();
  FDICABINETINFO info{};
  const bool yes = lib.IsCabinet && lib.IsCabinet(ctx, reinterpret_cast<INT_PTR>(Stream), &info);
  Stream->SetPosition(at);
  return yes ? TCabinetAnswer::Cabinet : TCabinetAnswer::NotCabinet;
}
