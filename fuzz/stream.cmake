# The stream server's control path, built from its own sources over the in-memory network and
# manual queues, so the fuzz build compiles neither the rest of the engine nor its platform services.
set(stream_control_sources
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServer.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServerAdmission.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServerControl.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServerMessages.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServerSession.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/StreamServerVideo.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/ServerStartError.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/SenderPipeline.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/SenderPipelineIntake.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/SenderPipelineRepair.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/SenderPipelineSending.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/SenderSecond.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/RepairHistory.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/FramePacketizer.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/EncoderConfig.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/EncoderError.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/EncoderSet.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/VideoCodec.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaMacCore/Transport/VideoEncoder.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/HostClock.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/InterfaceAddresses.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/JSONValue.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/LocalNetwork.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/LogText.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/LogThrottle.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/RunLogger.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/SecureTransport.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/Stats.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/SupportReport.cpp
    ${PROJECT_SOURCE_DIR}/DuvelaCommon/SupportReportZip.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Net/MemoryNet.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Net/NetTypes.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Net/LinuxCrypto.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Runtime/ClockSource.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Runtime/ManualClock.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Runtime/ManualQueue.cpp
    ${PROJECT_SOURCE_DIR}/Platform/Runtime/Queue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/NoVideoEncoders.cpp)
pkg_check_modules(FUZZ_OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(FUZZ_LIBZIP REQUIRED IMPORTED_TARGET libzip)
duvela_fuzz(fuzz_stream_control ${CMAKE_CURRENT_SOURCE_DIR}/StreamControlFuzz.cpp
            LIBS duvela_protocol PkgConfig::FUZZ_OPENSSL PkgConfig::FUZZ_LIBZIP fmt::fmt Threads::Threads)
target_sources(fuzz_stream_control PRIVATE ${stream_control_sources})
