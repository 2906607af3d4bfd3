// The formula library's public header: syntax tree, parsing, printing and
// the built-in function names.
#pragma once

#include "formula/text/builtin_names.h"
#include "formula/text/error.h"
#include "formula/text/expr.h"
#include "formula/text/lexer.h"
#include "formula/text/parser.h"
#include "formula/text/printer.h"
