#pragma once
// Which operating system this build runs on, for choices that differ by system but are made above
// the platform layer (such as which hardware video encoders to try).
namespace larkmoor {

enum class OsFamily { windows, macos, linux_and_other_unix };

OsFamily os_family();

}  // namespace larkmoor
