// ONNX Runtime's headers use two MSVC annotations that MinGW's GCC does not know. CMake cannot
// pass function-like macro definitions on the command line, so they are defined here and this
// header is included ahead of every source of the Windows build.
#pragma once
#ifndef _Return_type_success_
#define _Return_type_success_(expr)
#endif
#ifndef _stdcall
#define _stdcall __stdcall
#endif
