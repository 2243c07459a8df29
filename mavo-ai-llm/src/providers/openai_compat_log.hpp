// Statement-safe forms of the log macros, usable as the body of an `if`
// without braces.
#pragma once

#include <mavo_base/log/log.hpp>

#define OC_LOG_ERROR(...) do { MAVO_LOG_ERROR(__VA_ARGS__); } while (0)
#define OC_LOG_WARN(...) do { MAVO_LOG_WARN(__VA_ARGS__); } while (0)
#define OC_LOG_INFO(...) do { MAVO_LOG_INFO(__VA_ARGS__); } while (0)
#define OC_LOG_DEBUG(...) do { MAVO_LOG_DEBUG(__VA_ARGS__); } while (0)
#define OC_LOG_TRACE(...) do { MAVO_LOG_TRACE(__VA_ARGS__); } while (0)
