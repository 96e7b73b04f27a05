// What the Windows control pipe (control_windows.cpp) decides, for the tests
// to check: the pipe a --control PATH names, and who may open it.
#pragma once

#include <string>

// \\.\pipe\PATH, or PATH itself when it is given in full as \\.\pipe\NAME;
// "" when NAME is empty, longer than 200 characters or holds a backslash.
std::wstring control_pipe_name(const std::string& path);
// The pipe's access, as security descriptor text, with own_sid (the
// service's SID, or the account the hub runs as) beside SYSTEM and
// Administrators.
std::wstring control_pipe_sddl(const std::wstring& own_sid);
