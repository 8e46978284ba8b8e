// run_program and run_db_tool on Windows: CreateProcess with the arguments quoted as the
// C runtime splits them again, the output streams through pipes, and no console (so no
// tone).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h's macro would stand in for the platform's open mode.
#undef CREATE_NEW

#include <stdexcept>
#include <thread>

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
    // The scan's workers that the tests run with.
    if (DWORD n = GetEnvironmentVariableA("NIXBILL_THREADS", nullptr, 0); n > 0) {
        std::string value(n, '\0');
        value.resize(GetEnvironmentVariableA("NIXBILL_THREADS", value.data(), n));
        merged["NIXBILL_THREADS"] = value;
    }
    for (const auto& [name, value] : env)
        merged[name] = value;
    std::wstring block;
    for (const auto& [name, value] : merged)
        block += widen(name + "=" + value) + L'\0';
    block += L'\0';
    return block;
}

// Reads a pipe to its end.
std::string drain(HANDLE pipe) {
    std::string out;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    return out;
}

// The input as a file that the child reads from its start, gone once closed.
HANDLE input_file(std::string_view input, SECURITY_ATTRIBUTES& inherited) {
    wchar_t directory[MAX_PATH];
    wchar_t name[MAX_PATH];
    if (GetTempPathW(MAX_PATH, directory) == 0 || GetTempFileNameW(directory, L"nbi", 0, name) == 0)
        throw std::runtime_error("no name for the input file");
    HANDLE file = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        (!input.empty() &&
         !WriteFile(file, input.data(), static_cast<DWORD>(input.size()), &written, nullptr)) ||
        SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0)
        throw std::runtime_error("the input file failed");
    return file;
}

constexpr int START_ATTEMPTS = 5;
constexpr DWORD START_PAUSE_MS = 200;

// Runs `program` in `cwd`; with `input`, that is its standard input (else none), and
// with `capture_errors` its standard error is captured too (else it is the test's).
RunResult run_windows_program(const char* program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::map<std::string, std::string>& env,
                              bool capture_errors, const std::string_view* input) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0) ||
        (capture_errors && !CreatePipe(&err_read, &err_write, &inherited, 0)))
        throw std::runtime_error("pipe failed");
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    if (capture_errors) SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = input ? input_file(*input, inherited)
                      : CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, OPEN_EXISTING, 0, nullptr);

    std::wstring command_line = quoted(widen(program));
    for (const std::string& a : args)
        command_line += L" " + quoted(widen(a));
    std::wstring block = environment_block(env);
    std::wstring directory = widen(cwd);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out_write;
    startup.hStdError = capture_errors ? err_write : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Wine now and then fails to start a process while many start at once (the tests
    // run in parallel); no process exists then, so it is started again.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < START_ATTEMPTS && !started; ++attempt) {
        if (attempt > 0) Sleep(START_PAUSE_MS);
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                 directory.c_str(), &startup, &process);
    }
    CloseHandle(out_write);
    if (capture_errors) CloseHandle(err_write);
    CloseHandle(in);
    RunResult result;
    if (!started) {
        CloseHandle(out_read);
        if (capture_errors) CloseHandle(err_read);
        result.code = 127;
        return result;
    }
    // Both pipes are read at once, so that neither writer blocks on a full pipe.
    std::thread errors;
    if (capture_errors) errors = std::thread([&] { result.errors = drain(err_read); });
    result.output = drain(out_read);
    if (errors.joinable()) errors.join();
    CloseHandle(out_read);
    if (capture_errors) CloseHandle(err_read);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env,
                      const std::function<void()>& in_child) {
    if (in_child) throw std::logic_error("run_program: no in_child on Windows");
    return run_windows_program(NIXBILL_PROGRAM, args, cwd, env, false, nullptr);
}

RunResult run_db_tool(const std::vector<std::string>& args, const std::string& cwd,
                      std::string_view input) {
    return run_windows_program(NIXBILL_DB_PROGRAM, args, cwd, {}, true, &input);
}
#endif

#ifdef _WIN32
#include "support/held_lock.h"

// A shared hold reads, so that an open that denies writing still goes beside it; an
// exclusive one reads and writes, so that no open does.
HeldLock::HeldLock(const std::string& path, int operation) {
    bool shared = operation == LOCK_SH;
    std::wstring wide = widen(path);
    handle_ = CreateFileW(wide.c_str(), shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                          shared ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
}

HeldLock::~HeldLock() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}
#endif
