// CPU classification of a target: the host's CPU string becomes a CPU class
// (the processor family) and a CPU variant (the core within it), by which the
// flash code picks its agents, register names and calling rules. Class 9 and
// variant 13 mean "none".
#pragma once

#include <cstdint>

constexpr int32_t kCpuClassUnknown = 9;
constexpr int32_t kCpuVariantNone = 13;

// Reads a target register for the classification (the "ID" and "RAM_VLE"
// tests); the value is used as the host returns it.
using FlashCpuRegRead = uint64_t (*)(void* context, const char* regname);

// Classifies a CPU string (at most its first 63 characters count). The caller
// presets *cpuClass = 9 and *cpuVariant = 13; an empty string sets only the
// class. readReg is asked only where the rules need a register.
void flash_classify_cpu_string(const char* cpuString, FlashCpuRegRead readReg, void* context,
                               int32_t* cpuClass, int32_t* cpuVariant);

// Classifies the CPU of target ti from the host's CPU string, reading the
// registers it needs through the host. Same contract as above.
void flash_classify_cpu(uint64_t ti, int32_t* cpuClass, int32_t* cpuVariant);
