#pragma once
// The platform's exception classes and its message table.
#include <exception>
#include <string>
#include <utility>

namespace plat {

// The system's own texts, used exactly as written.
namespace msg {
inline constexpr const char* SAssignError = "%s を %s に代入することはできません";
inline constexpr const char* SOutOfMemory = "ﾒﾓﾘが足りません";
inline constexpr const char* SReadError = "ｽﾄﾘｰﾑからの読み込みｴﾗｰ";
inline constexpr const char* SWriteError = "ｽﾄﾘｰﾑへの書き込みｴﾗｰ";
inline constexpr const char* SFCreateError = "ﾌｧｲﾙ %s を作成できません";
inline constexpr const char* SFOpenError = "ﾌｧｲﾙ %s は開けません";
inline constexpr const char* SMemoryStreamError = "ﾒﾓﾘｽﾄﾘｰﾑの拡大中にﾒﾓﾘが足りなくなりました";
inline constexpr const char* SUnknownExtension = "拡張子 .%s の画像形式は処理できません";
inline constexpr const char* SInvalidBitmap = "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です";
inline constexpr const char* SInvalidIcon = "ｱｲｺﾝｲﾒｰｼﾞが不正です";
inline constexpr const char* SBitmapDesc = "ﾋﾞｯﾄﾏｯﾌﾟ";
inline constexpr const char* SIconDesc = "ｱｲｺﾝ";
inline constexpr const char* SScanLine = "ｽｷｬﾝ ﾗｲﾝのｲﾝﾃﾞｯｸｽが範囲を超えています";
}  // namespace msg

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const std::string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    virtual std::string ClassName() const { return "Exception"; }

private:
    std::string message_;
};

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are a class name and a base class
#define PLAT_EXCEPTION_CLASS(Name, Base)                         \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        std::string ClassName() const override { return #Name; } \
    }
// NOLINTEND(bugprone-macro-parentheses)

PLAT_EXCEPTION_CLASS(EAbort, Exception);
PLAT_EXCEPTION_CLASS(EConvertError, Exception);
PLAT_EXCEPTION_CLASS(EInvalidGraphic, Exception);
PLAT_EXCEPTION_CLASS(EInvalidGraphicOperation, Exception);
// A stream or file failure. SystemError is the system's error number behind it (errno), 0 when
// there is none; the message stays the platform's own text.
class EStreamError : public Exception {
public:
    explicit EStreamError(std::string message, int systemError = 0)
        : Exception(std::move(message)), systemError_(systemError) {}
    int SystemError() const noexcept { return systemError_; }
    std::string ClassName() const override { return "EStreamError"; }

private:
    int systemError_;
};

PLAT_EXCEPTION_CLASS(EReadError, EStreamError);
PLAT_EXCEPTION_CLASS(EWriteError, EStreamError);
PLAT_EXCEPTION_CLASS(EFCreateError, EStreamError);
PLAT_EXCEPTION_CLASS(EFOpenError, EStreamError);

class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception(msg::SOutOfMemory) {}
    std::string ClassName() const override { return "EOutOfMemory"; }
};

#undef PLAT_EXCEPTION_CLASS

// Raises EOutOfMemory; every failed allocation of the platform ends here.
[[noreturn]] void OutOfMemoryError();
// Raises EAbort with an empty message (a silent cancel).
[[noreturn]] void Abort();

}  // namespace plat
