// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox on Windows: a low-integrity token and the process mitigation policies.
#include <windows.h>

#include <cerrno>

#include "platform/sandbox.h"

namespace {

// Lowers the process's token to low integrity. Windows' mandatory policy then keeps it from
// writing to any file, registry key or process labelled medium or higher, which is everything
// of the user's; reading stays allowed. Handles opened before (standard output and error)
// keep the access they were opened with.
bool lower_integrity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_QUERY, &token)) {
    return false;
  }
  // S-1-16-4096: one sub-authority, so the SID fits in the record itself.
  SID low{SID_REVISION, 1, SECURITY_MANDATORY_LABEL_AUTHORITY, {SECURITY_MANDATORY_LOW_RID}};
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = &low;
  const BOOL lowered = SetTokenInformation(token, TokenIntegrityLevel, &label,
                                           static_cast<DWORD>(sizeof label + GetLengthSid(&low)));
  CloseHandle(token);
  return lowered != FALSE;
}

using set_policy_call = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);

// SetProcessMitigationPolicy, where Windows has it (8 and later); looked up, not imported, so
// that the program still starts on a Windows without it.
set_policy_call find_set_policy() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  // Through void (*)(void), the one function type that converts to any other without warning.
  return reinterpret_cast<set_policy_call>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "SetProcessMitigationPolicy")));
}

// Each of these policies is one DWORD of flags, and Windows refuses any other length.
// mingw-w64's record for the dynamic-code policy declares 33 bits of fields and so is 8 bytes
// long: only its flags are passed.
bool set_policy(set_policy_call set, PROCESS_MITIGATION_POLICY which, DWORD flags) {
  return set(which, &flags, sizeof flags) != FALSE;
}

// No child process (Windows 10 1709 and later), no new executable memory (8.1 and later), and
// no DLL loaded that Microsoft did not sign (10 1511 and later): a Windows that lacks one
// refuses it, and the others still hold. A policy once set lasts for the process's life.
bool set_mitigation_policies() {
  const set_policy_call set = find_set_policy();
  if (set == nullptr) return false;
  PROCESS_MITIGATION_CHILD_PROCESS_POLICY child{};
  child.NoChildProcessCreation = 1;
  PROCESS_MITIGATION_DYNAMIC_CODE_POLICY code{};
  code.ProhibitDynamicCode = 1;
  PROCESS_MITIGATION_BINARY_SIGNATURE_POLICY signature{};
  signature.MicrosoftSignedOnly = 1;
  const bool no_child = set_policy(set, ProcessChildProcessPolicy, child.Flags);
  const bool no_code = set_policy(set, ProcessDynamicCodePolicy, code.Flags);
  const bool signed_only = set_policy(set, ProcessSignaturePolicy, signature.Flags);
  return no_child && no_code && signed_only;
}

}  // namespace

// Reading stays allowed at low integrity, so the input needs nothing of its own. A process on
// Windows inherits only the handles its parent chose to pass, so there are none to close. A
// layer that Windows refuses is reported as EPERM, one it lacks the call for as ENOSYS.
sandbox_layers enter_sandbox(int, sandbox_layers wanted) {
  sandbox_layers entered{false, false};
  if (wanted.file_system) {
    entered.file_system = lower_integrity();
    if (!entered.file_system) entered.file_system_error = EPERM;
  }
  if (wanted.system_calls) {
    entered.system_calls = set_mitigation_policies();
    if (!entered.system_calls) {
      entered.system_calls_error = find_set_policy() == nullptr ? ENOSYS : EPERM;
    }
  }
  return entered;
}

const char* sandbox_layer_name(bool file_system) {
  return file_system ? "the low-integrity token" : "the process mitigation policies";
}
