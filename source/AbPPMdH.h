// PPMd variant I revision 1 decoder (ZIP method 98): an adaptive context model of order 2..16
// with secondary escape estimation and binary contexts, kept in one fixed sub-allocator block,
// driven by a carry-less range decoder. Encoder and decoder must evolve the model identically,
// so every update rule, allocator decision and restoration step below is the published one.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"

/// Buffered byte source of the decoder; running dry raises EAbReadError.
class TPpmdByteReader {
public:
  explicit TPpmdByteReader(TStream* aSource) : FSource(aSource) {}
  TPpmdByteReader(const TPpmdByteReader&) = delete;
  TPpmdByteReader& operator=(const TPpmdByteReader&) = delete;

  uint8_t ReadByte() {
    if (FPosition == FCount) Refill();
    return FBuffer[FPosition++];
  }

private:
  void Refill();

  TStream* FSource;  // the caller's
  int32_t FPosition = 0;
  int32_t FCount = 0;
  uint8_t FBuffer[4098];
};

/// Model restoration when the sub-allocator runs out of memory.
enum TPpmdRestoreMethod : uint32_t {
  prmRestart = 0,  ///< discard the model and start again
  prmCutOff = 1,   ///< prune the model down to three quarters of the memory
  prmFreeze = 2    ///< once: drop the binary contexts below the root; then frozen (3 and above)
};

class TPpmdDecoder {
public:
  static constexpr uint32_t MinOrder = 2;
  static constexpr uint32_t MaxOrderLimit = 16;

  /// Allocates the MemSize-byte model block (the decode's only allocation), builds the initial
  /// model and primes the range decoder with 4 bytes from Reader. SizeHint is the expected
  /// output size (-1 unknown); it only chooses how the block is paged.
  TPpmdDecoder(TPpmdByteReader& Reader, uint32_t MemSize, uint32_t MaxOrder, uint32_t RestoreMethod,
               int64_t SizeHint = -1);
  ~TPpmdDecoder();
  TPpmdDecoder(const TPpmdDecoder&) = delete;
  TPpmdDecoder& operator=(const TPpmdDecoder&) = delete;

  /// The next byte (0..255); -1 at the end mark (an escape out of the root context); -2 when
  /// the data cannot belong to any stream (damaged input).
  int32_t DecodeSymbol();

  /// Decodes up to Count bytes into Out; stops early at the end mark or damaged data, which
  /// Status then holds (-1 or -2; 0 when Count bytes came out).
  int32_t DecodeBlock(uint8_t* Out, int32_t Count, int32_t& Status);

  // Records inside the model block; defined with the decoder.
  struct TState;
  struct TContext;
  struct TNode;

private:
  struct TSee {
    uint16_t Summ;
    uint8_t Shift;
    uint8_t Count;
  };

  // Range decoder
  uint32_t GetThreshold(uint32_t Total);
  void Decode(uint32_t Start, uint32_t Size);
  void Normalize();

  // References: 32-bit offsets from FBase, 0 meaning none.
  uint8_t* Ptr(uint32_t Ref) const { return FBase + Ref; }
  uint32_t Ref(const void* P) const { return static_cast<uint32_t>(static_cast<const uint8_t*>(P) - FBase); }
  TContext* Ctx(uint32_t Ref) const;
  TState* Stats(const TContext* C) const;
  TContext* Suffix(const TContext* C) const;
  TNode* Node(uint32_t Ref) const;

  // Sub-allocator
  void InsertNode(void* P, unsigned Indx);
  void* RemoveNode(unsigned Indx);
  void SplitBlock(void* P, unsigned OldIndx, unsigned NewIndx);
  void GlueFreeBlocks();
  void* AllocUnitsRare(unsigned Indx);
  void* AllocUnits(unsigned Indx);
  TContext* AllocContext();
  void* ShrinkUnits(void* OldPtr, unsigned OldNU, unsigned NewNU);
  void* MoveUnitsUp(void* OldPtr, unsigned NU);
  void SpecialFreeUnit(void* P);
  void FreeUnits(void* P, unsigned NU);
  void ExpandTextArea();
  uint32_t GetUsedMemory() const;

  // Model
  void RestartModel();
  void Rescale();
  void Refresh(TContext* C, unsigned OldNU, unsigned Scale);
  uint32_t CutOff(TContext* C, unsigned Order);
  uint32_t RemoveBinContexts(TContext* C, unsigned Order);
  void RestoreModel(TContext* C1, TContext* FSuccessor);
  TContext* CreateSuccessors(bool Skip, TState* S1, TContext* C);
  TContext* ReduceOrder(TState* S1, TContext* C);
  void UpdateModel();
  void NextContext();
  void Prefetch(const TState* S) const;
  void Update1();
  void Update1_0();
  void Update2();
  void UpdateBin();
  TSee* MakeEscFreq(unsigned NumMasked, uint32_t& EscFreq);
  TState* FindSymbol(TContext* C, uint8_t Symbol) const;
  int32_t DecodeSymbolModel();

  struct TBlockFree {
    size_t Size;  ///< counted by test builds (zero when value-initialized)
    void operator()(uint8_t* P) const;
  };
  static std::unique_ptr<uint8_t[], TBlockFree> AllocModelBlock(size_t Size, int64_t SizeHint);

  TPpmdByteReader& FReader;
  std::unique_ptr<uint8_t[], TBlockFree> FMemory;  // the sub-allocator block
  uint8_t* FBase = nullptr;
  uint32_t FSize = 0;
  uint32_t FAlignOffset = 0;

  uint32_t FRange = 0, FCode = 0, FLow = 0;

  TContext* FMinContext = nullptr;
  TContext* FMaxContext = nullptr;
  TState* FFoundState = nullptr;
  uint32_t FOrderFall = 0, FInitEsc = 0, FPrevSuccess = 0, FMaxOrder = 0;
  int32_t FRunLength = 0, FInitRL = 0;
  uint32_t FRestoreMethod = 0;

  uint8_t* FText = nullptr;
  uint8_t* FTextHigh = nullptr;  // highest text end since successors into text were last cleared
  void NoteTextEnd() {
    if (FText > FTextHigh) FTextHigh = FText;
  }
  uint8_t* FUnitsStart = nullptr;
  uint8_t* FLoUnit = nullptr;
  uint8_t* FHiUnit = nullptr;
  uint32_t FGlueCount = 0;

  uint8_t FIndx2Units[38];
  uint8_t FUnits2Indx[128];
  uint32_t FFreeList[38];
  uint64_t FFreeMask = 0;  // bit i: FFreeList[i] is not empty
  uint32_t FStamps[38];
  uint8_t FNS2Indx[260];
  uint8_t FNS2BSIndx[256];
  TSee FDummySee;
  TSee FSee[24][32];
  uint16_t FBinSumm[25][64];
};

#ifdef RUZUDOZI_TEST_HOOKS
/// Test builds: the most model memory the PPMd decoders held at once since the last call.
int64_t AbTestPpmdModelPeak();
#endif
