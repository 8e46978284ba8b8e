// run_program on Windows: CreateProcess with the arguments quoted as the C runtime
// splits them again, standard output through a pipe, and no console (so no tone).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h's macro would stand in for the platform's open mode.
#undef CREATE_NEW

#include <stdexcept>

#include "support/run_program.h"

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

// One argument as the C runtime's parser reads it back: in quotes when it holds a blank
// or a quote or is empty, a quote escaped, and the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The variables that a Windows process needs to start at all, passed on from the tests.
constexpr const char* SYSTEM_VARIABLES[] = {"SystemRoot", "SystemDrive", "windir", "TEMP", "TMP"};

std::wstring environment_block(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged = {{"LC_ALL", "C"}};
    for (const char* name : SYSTEM_VARIABLES) {
        char value[1024];
        DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
        if (n > 0 && n < sizeof value) merged[name] = value;
    }
    merged["PATH"] = merged.count("SystemRoot") ? merged["SystemRoot"] + "\\system32" : "";
    for (const auto& [name, value] : env)
        merged[name] = value;
    std::wstring block;
    for (const auto& [name, value] : merged)
        block += widen(name + "=" + value) + L'\0';
    block += L'\0';
    return block;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env,
                      const std::function<void()>& in_child) {
    if (in_child) throw std::logic_error("run_program: no in_child on Windows");
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) throw std::runtime_error("pipe failed");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);

    std::wstring command_line = quoted(widen(NIXBILL_PROGRAM));
    for (const std::string& a : args)
        command_line += L" " + quoted(widen(a));
    std::wstring block = environment_block(env);
    std::wstring directory = widen(cwd);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                  directory.c_str(), &startup, &process);
    CloseHandle(write_end);
    CloseHandle(nothing);
    RunResult result;
    if (!started) {
        CloseHandle(read_end);
        result.code = 127;
        return result;
    }
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
        result.output.append(buffer, n);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}
#endif
