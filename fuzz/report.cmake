# The support report's readers of run-log files (digest, cipher and send summaries), built from
# their own sources so the fuzz build needs none of the engine's platform services.
set(report_reader_sources
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Checks/ReportLogLines.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Checks/ReportLogDigest.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Checks/ReportCipherSummary.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Checks/ReportSendSummary.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/Stats.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/JSONValue.cpp)
duvela_fuzz(fuzz_report_log_lines ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_report_log_lines.cpp
            LIBS duvela_protocol nlohmann_json::nlohmann_json fmt::fmt)
target_sources(fuzz_report_log_lines PRIVATE ${report_reader_sources})
