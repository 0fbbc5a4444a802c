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
# The version of project(): the program shows it, the Debian package carries it.
target_compile_definitions(zlm_common_config INTERFACE ZLM_VERSION="${PROJECT_VERSION}")
# Sanitizers reach every target of the tree (test helpers, fuzz targets and the shared device
# library included, whether they link zlm_common_config or not), so a program a test starts is
# checked as well. Undefined behaviour ends the program like a memory error does, so it fails
# the test instead of only printing a line. The vptr check stays off: the first check of each
# type opens a pipe, so it reports a false error whenever a program is out of descriptors,
# which tests of the socket failure paths bring about on purpose.
if(ZLM_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
