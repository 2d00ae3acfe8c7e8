// The core's named trace hooks: printf-style, they print nothing. Any file of
// the core may call them without taking in the player's face (spchannel.h).
#ifndef SPTRACE_H
#define SPTRACE_H

struct peerAddrList;

void MyTrace(const char* fmt, ...);
void NetWorkTraceInfo(const char* fmt, ...);
void NetWorkTraceDebug(const char* fmt, ...);
void NetWorkTraceWarn(const char* fmt, ...);
void NetWorkTraceError(const char* fmt, ...);
void TimeTrace0(const char* fmt, ...);
void BDTraceInfo(const char* fmt, ...);
void BDTraceDebug(const char* fmt, ...);
void BDTraceWarn(const char* fmt, ...);
void BDTraceError(const char* fmt, ...);
void BDExit(const char* fmt, ...);
void P2PTrace(const char* fmt, ...);
void ConnectionTrace(const char* fmt, ...);
void SlideTrace(const char* fmt, ...);
void PlayPortTrace(const char* fmt, ...);
void DumpPeer(const peerAddrList* peer);
int InitLog();

#endif
