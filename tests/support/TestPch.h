#pragma once
// What nearly every test file parses: GoogleTest and the standard headers of the libraries' shared
// precompiled header. The test programs share one precompiled copy of it (cmake/Kuile.cmake).

#include <gtest/gtest.h>

#include <fstream>

#include "cmake/KuilePch.h"
