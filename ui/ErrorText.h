// ErrorText.h — the Russian message the window shows for a failed command.
//
// The engine's errors keep their operation, path and reason apart
// (karvex::ExtractionError); the operation, told by its code (the command line
// prints its English words instead), becomes a Russian sentence naming the
// path, and the reason, when it is a system error text the C library gave in
// English or one of the engine's own phrases, is put into Russian too. An
// operation a run does not fail in (the picture checks, which the window does
// not run, or a front end's own) or a reason not known here still gives a
// Russian sentence, with the engine's own words in it.
#pragma once

#include <QtCore/QString>
#include <exception>
#include <string>

namespace karvex {
class ExtractionError;
}

// "Не удалось открыть файл «/data/a.bin»: нет такого файла или каталога".
QString ErrorText(const karvex::ExtractionError& error);

// The message for whatever a run or a command threw: ErrorText for the
// engine's errors, a Russian sentence for running out of memory and for any
// other exception.
QString ErrorText(const std::exception_ptr& failure);

// The reason in Russian when it is a system error text that the C library
// gives in English (strerror in the "C" locale) or a phrase of the engine's
// own; otherwise `reason` itself.
QString RussianReason(const std::string& reason);
