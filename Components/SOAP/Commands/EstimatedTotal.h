// EstimatedTotal.h - the process-wide estimate of how many agents this server serves.

#pragma once

// 0 until set; safe from any thread.
unsigned GetEstimatedTotal();
void SetEstimatedTotal( unsigned total );
