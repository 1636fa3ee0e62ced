# libavcodec (libx264 and VAAPI encoders), libx265 driven directly, libyuv for chroma planes.
pkg_check_modules(DUVELA_CODEC REQUIRED IMPORTED_TARGET libavcodec libavutil x265)
find_library(DUVELA_CODEC_LIBYUV yuv REQUIRED)
find_path(DUVELA_CODEC_LIBYUV_INCLUDE libyuv.h REQUIRED)
target_include_directories(duvela_platform_codec PRIVATE ${DUVELA_CODEC_LIBYUV_INCLUDE})
target_link_libraries(duvela_platform_codec PRIVATE PkgConfig::DUVELA_CODEC ${DUVELA_CODEC_LIBYUV}
                      fmt::fmt)
