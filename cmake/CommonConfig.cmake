# Language level, warnings and strict Qt defines shared by every target.
add_library(zlm_common_config INTERFACE)
target_compile_features(zlm_common_config INTERFACE cxx_std_17)
target_compile_options(zlm_common_config INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(zlm_common_config INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_USE_QSTRINGBUILDER
    QT_NO_CONTEXTLESS_CONNECT
    QT_DISABLE_DEPRECATED_UP_TO=0x060000)
if(ZLM_SANITIZE)
    target_compile_options(zlm_common_config INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(zlm_common_config INTERFACE -fsanitize=address,undefined)
endif()
