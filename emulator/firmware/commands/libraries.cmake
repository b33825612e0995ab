# Libraries the command engine needs beyond the firmware's own: libjpeg
# (libjpeg-turbo) for the JPEG images the window may ask for. Without it the
# engine answers JPEG windows with uncompressed lines.
pkg_check_modules(M71K_ENGINE_JPEG IMPORTED_TARGET libjpeg)
if(M71K_ENGINE_JPEG_FOUND)
	target_link_libraries(m71k_emu_firmware PRIVATE PkgConfig::M71K_ENGINE_JPEG)
	target_compile_definitions(m71k_emu_firmware PRIVATE M71K_EMU_HAVE_JPEG=1)
endif()
