# The updater's feed parser (expat), built from its own source.
pkg_check_modules(DUVELA_FUZZ_EXPAT REQUIRED IMPORTED_TARGET expat)
duvela_fuzz(fuzz_update_feed ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_update_feed.cpp
            LIBS PkgConfig::DUVELA_FUZZ_EXPAT)
target_sources(fuzz_update_feed PRIVATE ${PROJECT_SOURCE_DIR}/Platform/Update/UpdateFeed.cpp)
