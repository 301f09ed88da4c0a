// The shared layer every barcore module is built on.
#pragma once
#include "args.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "ref.hpp"
