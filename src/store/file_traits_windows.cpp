// What a new version of a file keeps of the old one on Windows: its
// security descriptor (owner, group, DACL) and the attributes that say how
// it is shown, read from the old file and given to the new one.
#include "store/file_traits_windows.h"
#include "store/files_windows.h"
#include "store/system_calls_windows.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <cstring>

namespace {

// The attributes that a new version keeps: how the file is shown and
// indexed. Read-only files are never replaced (readTraits), and the
// archive bit, which a new file has, says that the new content is yet to be
// backed up.
constexpr DWORD keptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr SECURITY_INFORMATION ownerAndGroup =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

// A file's security descriptor, self-relative: size 0 where the volume has
// none (FAT, exFAT). One larger than the buffer is a failure: it is not
// dropped.
FileError readDescriptor(HANDLE file, const char* name, unsigned char* buffer, DWORD capacity,
                         std::uint32_t& size) {
    size = 0;
    DWORD needed = 0;
    if (systemCalls.getKernelObjectSecurity(file, ownerAndGroup | DACL_SECURITY_INFORMATION, buffer,
                                            capacity, &needed)) {
        size = GetSecurityDescriptorLength(buffer);
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
        return {};
    }
    return failureOf(code, name);
}

// The parts of a descriptor that a new version takes over.
struct DescriptorParts {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    BOOL hasDacl = FALSE; // FALSE: no DACL at all, which grants everyone everything
    bool protectedDacl = false;
};

// The parts of a descriptor (none of a size 0), pointing into it.
bool partsOf(unsigned char* descriptor, std::uint32_t size, DescriptorParts& parts) {
    parts = DescriptorParts{};
    if (size == 0) {
        return true;
    }
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(descriptor, &parts.owner, &defaulted) ||
        !GetSecurityDescriptorGroup(descriptor, &parts.group, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &parts.hasDacl, &parts.dacl, &defaulted) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return false;
    }
    parts.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

bool sameSid(PSID one, PSID other) {
    if (one == nullptr || other == nullptr) {
        return one == other;
    }
    return EqualSid(one, other) != FALSE;
}

bool sameDacl(const DescriptorParts& one, const DescriptorParts& other) {
    if (one.hasDacl != other.hasDacl || one.protectedDacl != other.protectedDacl) {
        return false;
    }
    if (one.dacl == nullptr || other.dacl == nullptr) {
        return one.dacl == other.dacl;
    }
    return one.dacl->AclSize == other.dacl->AclSize &&
           std::memcmp(one.dacl, other.dacl, one.dacl->AclSize) == 0;
}

// The answers of a system where this user may not give a file that owner:
// another user's, without the privilege to restore files.
bool ownerRefused(DWORD code) {
    return code == ERROR_INVALID_OWNER || code == ERROR_ACCESS_DENIED ||
           code == ERROR_PRIVILEGE_NOT_HELD;
}

// Gives the new file the owner and group, where it has others. The handle
// that writes the file may not give it away: a second one may, for as long
// as that takes. An owner that cannot be given is ownerNotKept. The primary
// group grants nothing on Windows: where only the group is another, one
// that this user may not give stays as the new file has it.
FileError giveOwner(HANDLE file, const DescriptorParts& wanted, const DescriptorParts& has,
                    const char* name) {
    bool ownerKept = sameSid(wanted.owner, has.owner);
    if (ownerKept && sameSid(wanted.group, has.group)) {
        return {};
    }
    DWORD code = ERROR_SUCCESS;
    HANDLE owning = systemCalls.reOpenFile(file, WRITE_OWNER, shareAll, 0);
    if (owning == INVALID_HANDLE_VALUE) {
        code = GetLastError();
    } else {
        SECURITY_INFORMATION given = (wanted.owner != nullptr ? OWNER_SECURITY_INFORMATION : 0U) |
                                     (wanted.group != nullptr ? GROUP_SECURITY_INFORMATION : 0U);
        code = systemCalls.setSecurityInfo(owning, SE_FILE_OBJECT, given, wanted.owner,
                                           wanted.group, nullptr, nullptr);
        if (!systemCalls.closeHandle(owning) && code == ERROR_SUCCESS) {
            code = GetLastError();
        }
    }
    if (code == ERROR_SUCCESS || (ownerKept && ownerRefused(code))) {
        return {};
    }
    return ownerRefused(code) ? refusal(FileFailure::ownerNotKept, name, code)
                              : failureOf(code, name);
}

// Gives the new file the descriptor's owner, group and DACL, each where it
// has another. A DACL that inherits keeps inheriting: Windows puts the
// directory's inheritable entries after its own.
FileError giveDescriptor(HANDLE file, unsigned char* descriptor, std::uint32_t size,
                         const char* name) {
    alignas(8) unsigned char present[descriptorCapacity];
    std::uint32_t presentSize = 0;
    FileError error = readDescriptor(file, name, present, sizeof present, presentSize);
    if (failed(error)) {
        return error;
    }
    DescriptorParts wanted;
    DescriptorParts has;
    if (!partsOf(descriptor, size, wanted) || !partsOf(present, presentSize, has)) {
        return systemError(name);
    }
    error = giveOwner(file, wanted, has, name);
    if (failed(error) || sameDacl(wanted, has)) {
        return error;
    }
    SECURITY_INFORMATION given =
        DACL_SECURITY_INFORMATION | (wanted.protectedDacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD code = systemCalls.setSecurityInfo(file, SE_FILE_OBJECT, given, nullptr, nullptr,
                                             wanted.hasDacl ? wanted.dacl : nullptr, nullptr);
    return code == ERROR_SUCCESS ? FileError{} : failureOf(code, name);
}

// Gives the new file the kept attributes, where it has others.
FileError giveAttributes(HANDLE file, DWORD kept, const char* name) {
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return systemError(name);
    }
    DWORD wanted = (basic.FileAttributes & ~keptAttributes) | (kept & keptAttributes);
    if (wanted == basic.FileAttributes) {
        return {};
    }
    FILE_BASIC_INFO change{}; // times of 0 stay as they are
    change.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    return systemCalls.setFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)
               ? FileError{}
               : systemError(name);
}

} // namespace

FileError readTraits(const FileStream& stream, FileTraits& traits) {
    HANDLE file = nativeOf(stream.file);
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return systemError(stream.name);
    }
    // Windows lets no rename replace a read-only file, nor removes one: a
    // file that its owner marked so stays as it is, as on DOS.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return refusal(FileFailure::readOnly, stream.name);
    }
    WindowsTraits windows;
    windows.attributes = basic.FileAttributes & keptAttributes;
    FileError error = readDescriptor(file, stream.name, windows.descriptor,
                                     sizeof windows.descriptor, windows.descriptorSize);
    if (failed(error)) {
        return error;
    }
    traits = fileTraits(windows);
    return {};
}

void newFileTraits(FileTraits& traits) {
    // Nothing to give: a new file has the runner's owner and what the
    // directory's inheritable entries grant, as every new file there.
    traits = fileTraits(WindowsTraits{});
}

FileError giveTraits(FileStream& stream, const FileTraits& traits) {
    HANDLE file = nativeOf(stream.file);
    WindowsTraits windows = windowsTraits(traits);
    if (windows.descriptorSize > 0) {
        FileError error =
            giveDescriptor(file, windows.descriptor, windows.descriptorSize, stream.name);
        if (failed(error)) {
            return error;
        }
    }
    return giveAttributes(file, windows.attributes, stream.name);
}
