# The installed layout and the Debian package.
#
#   /usr/bin/voramo, voramo-server, voramo-cli
#   /usr/share/voramo/app/static         the web user interface
#   /usr/share/voramo/.env.example       copied to the user's folder at the first start
#   /usr/share/voramo/node_modules/...   the front-end packages the UI and the browser installer use
#   /usr/share/applications, /usr/share/icons/hicolor, /usr/share/doc/voramo
#
# The programs recognise this layout (bin/../share/voramo) and then keep everything they write in
# the user's own folder (~/.local/share/Voramo); nothing is written below /usr.

include(GNUInstallDirs)

install(TARGETS voramo voramo-server voramo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_share ${CMAKE_INSTALL_DATADIR}/voramo)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/static/ DESTINATION ${_share}/app/static)
install(FILES ${CMAKE_SOURCE_DIR}/.env.example DESTINATION ${_share})

# npm installs these at build time (scripts/install-deps); only what the programs read is shipped.
set(_npm ${CMAKE_SOURCE_DIR}/node_modules)
install(DIRECTORY ${_npm}/chart.js/dist/ DESTINATION ${_share}/node_modules/chart.js/dist
        FILES_MATCHING PATTERN "*.js" PATTERN "*.cjs" PATTERN "*.map" EXCLUDE)
install(FILES ${_npm}/chart.js/LICENSE.md ${_npm}/chart.js/package.json DESTINATION ${_share}/node_modules/chart.js)
install(FILES ${_npm}/swagger-ui-dist/swagger-ui-bundle.js ${_npm}/swagger-ui-dist/swagger-ui.css
              ${_npm}/swagger-ui-dist/LICENSE ${_npm}/swagger-ui-dist/package.json
        DESTINATION ${_share}/node_modules/swagger-ui-dist)
# The browser installer runs playwright-core's own command line with Node.js when no Chromium
# from the distribution is found.
# Node.js runs its cli.js, so no file there needs to be executable.
install(DIRECTORY ${_npm}/playwright-core/ DESTINATION ${_share}/node_modules/playwright-core
        PATTERN "*.map" EXCLUDE PATTERN "*.d.ts" EXCLUDE)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/voramo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/voramo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/voramo-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME voramo.png)
endforeach()

# Debian wants the changelog compressed without a time stamp (a native package names it
# changelog.gz), and the copyright beside it.
set(_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${_changelog_gz})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(page voramo voramo-server voramo-cli)
  execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${page}.1
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME voramo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Voramo)
set(CPACK_PACKAGE_CONTACT "Voramo <support@voramo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sales outreach to Japanese companies, sent safely")
# CPack writes the summary as the synopsis and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Voramo finds companies in public corporate data or your own CSV files, reads\neach company's official website politely for its contact address and form,\nwrites a short sales message per company and delivers it by mail or through\nthe company's contact form, under safety rules (test mode, approval,\nsuppression list, limits, working hours, emergency stop).\n.\nThe package holds the desktop application, the local server and a\ncommand-line tool for searches, imports, exports and dry runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://voramo.example/")
# Libraries the programs link come from dpkg-shlibdeps; these are found at run time instead:
# the window component (loaded when the window opens), the browser for contact forms, the
# Japanese fonts of its screenshots and the opener of evidence files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, chromium-headless-shell | chromium, fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_THREADS 0)
include(CPack)
