#pragma once
// Everything of the asynchronous runtime in one include.
#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/cancel.hpp"
#include "mavo_base/runtime/channel.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_base/runtime/timer.hpp"
