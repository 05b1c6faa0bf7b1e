#pragma once
// The JPEG picture's message texts.
namespace jpegpic {
inline constexpr const char* sChangeJPGSize = "JPEG ｲﾒｰｼﾞのｻｲｽﾞは変更できません";
inline constexpr const char* sJPEGError = "JPEG ｴﾗｰ #%d";
}  // namespace jpegpic
