// What the Windows service (service_windows.cpp) decides about security,
// for the tests to check without a service manager or a file system that
// keeps access lists (Wine keeps none).
#pragma once

#include <string>
#include <vector>

// The system's access list (ACL); windows.h is left to the includer, after
// winsock2.h where that is used.
struct _ACL;

// The service's own SID, S-1-5-80- and the SHA-1 of its upper-case name in
// UTF-16 as five numbers; the service has it once its SID type is
// unrestricted. Names are ASCII (the command line allows no other).
std::vector<unsigned char> service_sid_of(const std::string& name);
// The name of the service this process runs as; "" when it runs as none.
std::string service_running_name();
// A SID as text, "S-1-5-18".
std::string sid_text(const void* sid);
// The first SID that the access list lets write, delete or re-permission
// the folder or anything in it, other than SYSTEM, Administrators,
// TrustedInstaller and CREATOR OWNER, as text; "" when there is none.
std::string folder_writer_not_administrator(const _ACL* acl);
// The protected access list of a folder of the service's: SYSTEM and
// Administrators full control, Users read and run, and, when service_sid is
// given, the service modify; all inherited by what is inside. From
// LocalAlloc; nullptr when it cannot be made.
_ACL* service_folder_acl(const void* service_sid);
// The service's data folder: %ProgramData%\Solvantrix Hub\NAME.
std::wstring service_data_folder(const std::string& name);
