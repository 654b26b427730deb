// The runner's wait step on Windows: overlapped reads of the collected
// pipes and one wait on their events, the process and (while writing) the
// input pipe.
#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_command.h"

namespace {

// The buffers are allocated one byte larger than this and zeroed before a read, so a full read of
// 8192 bytes still ends in a NUL.
constexpr DWORD kReadSize = 8192;

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

OVERLAPPED* record(void* p) { return static_cast<OVERLAPPED*>(p); }

}  // namespace

// Only streams whose bit is already in _wait_mask get an event and a record, so the mask has to be
// set before this call.
void UTCommand::openReadState() {
  if ((_wait_mask & 2) != 0) {
    _stdout_event = reinterpret_cast<intptr_t>(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    if (_stdout_ov == nullptr) _stdout_ov = gen_calloc_hook(1, sizeof(OVERLAPPED));
  }
  if ((_wait_mask & 4) != 0) {
    _stderr_event = reinterpret_cast<intptr_t>(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    if (_stderr_ov == nullptr) _stderr_ov = gen_calloc_hook(1, sizeof(OVERLAPPED));
  }
}

// Frees the records a pending read writes to, so no read may be outstanding by now; finishReads
// settles them.
void UTCommand::closeReadState() {
  for (intptr_t* event : {&_stdout_event, &_stderr_event}) {
    // Two values mean no event: -1 is the unopened state and 0 is what CreateEventA returns on
    // failure.
    if (*event != -1 && *event != 0) CloseHandle(as_handle(*event));
    *event = -1;
  }
  gen_free_hook(_stdout_ov);
  gen_free_hook(_stderr_ov);
  _stdout_ov = _stderr_ov = nullptr;
}

void UTCommand::finishReads() {
  struct Stream {
    bool* pending;
    intptr_t os;
    void* ov;
    char* buffer;
    MarshalBuffer* text;
  };
  const Stream streams[2] = {{&_stdout_pending, _stdout_os, _stdout_ov, _stdout_buf, _stdout_text},
                             {&_stderr_pending, _stderr_os, _stderr_ov, _stderr_buf, _stderr_text}};
  for (const Stream& s : streams) {
    if (!*s.pending) continue;
    // CancelIo reaches only reads issued by the calling thread, so this must run on the thread
    // that called pump.
    CancelIo(as_handle(s.os));
    *s.pending = false;
    DWORD got = 0;
    // The TRUE waits until the read has really ended, after which the system no longer touches
    // buffer or record. A read that finished before the cancel still delivers its bytes.
    if (GetOverlappedResult(as_handle(s.os), record(s.ov), &got, TRUE) && got > 0 && s.text != nullptr) {
      s.text->appendText(s.buffer, static_cast<int32_t>(got));
    }
  }
}

void UTCommand::pump(int32_t milliseconds) {
  if (_wait_mask != 0) {
    ++_pump_count;
    struct Stream {
      int32_t bit;
      bool* pending;
      intptr_t os;
      intptr_t event;
      void* ov;
      char** buffer;
      MarshalBuffer* text;
      UTPipeHandle* pipe;
    };
    Stream streams[2] = {
        {2, &_stdout_pending, _stdout_os, _stdout_event, _stdout_ov, &_stdout_buf, _stdout_text, _stdout_handle},
        {4, &_stderr_pending, _stderr_os, _stderr_event, _stderr_ov, &_stderr_buf, _stderr_text, _stderr_handle}};
    HANDLE list[4];
    Stream* owner[4] = {};
    DWORD n = 0;
    for (Stream& s : streams) {
      if ((_wait_mask & s.bit) == 0) continue;
      if (!*s.pending) {
        if (*s.buffer == nullptr) *s.buffer = static_cast<char*>(gen_calloc_hook(kReadSize + 1, 1));
        std::memset(*s.buffer, 0, kReadSize + 1);
        OVERLAPPED* ov = record(s.ov);
        std::memset(ov, 0, sizeof *ov);
        ov->hEvent = as_handle(s.event);
        DWORD got = 0;
        // A read that completes at once leaves pending false and ends the step without a wait; the
        // next pump issues a fresh read.
        if (ReadFile(as_handle(s.os), *s.buffer, kReadSize, &got, ov)) {
          if (s.text != nullptr) s.text->appendText(*s.buffer, static_cast<int32_t>(got));
          finishedStep();
          return;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
          // The child closed its end.
          _wait_mask &= ~s.bit;
          if (s.pipe != nullptr) s.pipe->markClosed();
          continue;
        }
        *s.pending = true;
      }
      owner[n] = &s;
      list[n++] = as_handle(s.event);
    }
    // When several handles are signalled, the wait reports the lowest index. Swapping on odd
    // counts keeps a busy stdout from starving stderr: step 3 puts stderr first, step 4 stdout.
    if (n == 2 && (_pump_count & 1) != 0) {
      std::swap(list[0], list[1]);
      std::swap(owner[0], owner[1]);
    }
    // The process comes after the pipes, so ready output is reported before the exit. MAXDWORD
    // can't equal an index of this short list, so it stands for no process.
    const DWORD process_slot = (_wait_mask & 8) != 0 ? n : MAXDWORD;
    // On this platform _child_pid carries the process handle's value.
    if (process_slot != MAXDWORD) list[n++] = reinterpret_cast<HANDLE>(static_cast<intptr_t>(_child_pid));
    // The input slot has no owner and no branch below; its signal merely ends the wait early.
    if ((_wait_mask & 1) != 0 && _stdin_os != -1) list[n++] = as_handle(_stdin_os);
    if (n > 0) {
      // A time-out changes nothing: pending reads stay pending and are waited for again by the
      // next step.
      const DWORD result = WaitForMultipleObjects(n, list, FALSE, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
      if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + n) {
        const DWORD i = result - WAIT_OBJECT_0;
        if (owner[i] != nullptr && i < 2) {
          Stream& s = *owner[i];
          *s.pending = false;
          DWORD got = 0;
          if (GetOverlappedResult(as_handle(s.os), record(s.ov), &got, TRUE)) {
            if (s.text != nullptr) s.text->appendText(*s.buffer, static_cast<int32_t>(got));
          } else {
            _wait_mask &= ~s.bit;
            if (s.pipe != nullptr) s.pipe->markClosed();
          }
        } else if (i == process_slot) {
          DWORD code = 0;
          if (GetExitCodeProcess(list[i], &code)) {
            _exit_known = true;
            _exit_status = _exit_code = static_cast<int32_t>(code);
          } else {
            _exit_known = false;
            _exit_status = _exit_code = -1;
          }
          // Clears only the process bit; streams still in the mask go on being read by later
          // steps.
          _wait_mask &= ~8;
        }
      } else if (result != WAIT_TIMEOUT) {
        // A failed wait ends the run as if the child had finished.
        _wait_mask = 0;
      }
    }
  }
  finishedStep();
}
