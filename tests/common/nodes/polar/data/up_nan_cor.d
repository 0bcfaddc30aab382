	v0	a0	v1	a1	v2	a2
8	nan	30	1	90	0	150
